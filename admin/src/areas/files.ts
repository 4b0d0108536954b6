// The file gallery.
export { Files } from '../screens/files/Files';
