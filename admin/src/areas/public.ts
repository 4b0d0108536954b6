// The public preview page of a link, for visitors without an account.
export { PublicPage } from '../screens/preview/Public';
